// application/x-www-form-urlencoded bodies as OAuth clients send them:
// A-Z a-z 0-9 * - . _ stay, a blank becomes "+", every other byte "%XX"
// (upper-case hex).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmarsh::util {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

std::string form_encode(std::string_view text);
// "name=value&name=value", each side encoded, pairs in the given order.
std::string form_body(const FormPairs& pairs);

}  // namespace quillmarsh::util
