// The text of a listing (-l): one "name: value" line for each field of the packed file's
// header, then the totals of its data section.
#pragma once

#include <cstdio>

#include "krvc/krvc.h"

namespace cli {

// Prints the header's fields of `listing` on `out`: name, user data (all that was stored, from
// `user_data_all` when the caller gave room for it), type, mode, key needed, origin, format,
// version, header code and header length. Name and user data come from the file, so their
// control bytes are shown, not obeyed. Returns false when the stream refused any of it.
bool printListedHeader(std::FILE* out, const krvc_listing& listing);

// Prints the totals: blocks, pieces, packed data bytes and largest packed block.
bool printListedTotals(std::FILE* out, const krvc_listing& listing);

}  // namespace cli
