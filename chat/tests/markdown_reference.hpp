// Markdown stripping as the plain sequence of PCRE2 substitutions, one pass
// per pattern. It is the definition that the fast stripping in
// chat/markdown.cpp must match byte for byte; tests compare the two on many
// generated inputs and the benchmark reports both.
#pragma once

#include <string>
#include <string_view>

namespace ovra::chat::reference {

std::string strip_markdown(std::string_view md);

}  // namespace ovra::chat::reference
