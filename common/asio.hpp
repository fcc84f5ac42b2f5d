// Include Boost.Asio only through this header: Boost 1.74's awaitable.hpp
// uses std::exchange without including <utility>.
#pragma once

#include <utility>

#include <boost/asio.hpp>

namespace ovra {
namespace net = boost::asio;
}
