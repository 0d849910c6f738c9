// SPDX-License-Identifier: MIT
// A URI given on the command line to be written to a tag.
#pragma once

#include <string_view>

namespace qvtool {

// Throws UsageError unless `uri` is valid UTF-8 made only of the characters a URI may hold
// (RFC 3986: letters, digits, "-._~", the delimiters ":/?#[]@!$&'()*+,;=", and "%" with two hex
// digits). Anything else, a space or a letter past ASCII too, must be percent-encoded: a tag's
// reader then gets the URI its writer meant, not one it must guess at.
void CheckUriArgument(std::string_view uri);

}  // namespace qvtool
