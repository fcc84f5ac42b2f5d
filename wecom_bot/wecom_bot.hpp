// Everything the WeCom AI-bot client library offers.
#pragma once

#include "wecom_bot/api_client.hpp"
#include "wecom_bot/client.hpp"
#include "wecom_bot/connection_manager.hpp"
#include "wecom_bot/error.hpp"
#include "wecom_bot/logger.hpp"
#include "wecom_bot/message_handler.hpp"
#include "wecom_bot/takeover.hpp"
#include "wecom_bot/types.hpp"
