#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "update/delta/delta_format.h"

namespace corvanta {

// Whether the installed bundle (the open folder `bundle_fd`) is the delta's "from" release byte
// for byte, as far as the delta reads it: every old file it lists is a regular file (reached
// without following a link) of exactly that size and BLAKE2b-256. The error says which file
// differs. Reads every listed file once, through a bounded buffer.
Result<void> check_delta_source(int bundle_fd, const DeltaHeader& header);

// Makes the new bundle below the empty folder `staging_fd` from the installed bundle
// (`bundle_fd`, only read) and the delta: folders, links, and files copied, patched or
// decompressed, each checked against its digest. Works only through descriptors: every entry's
// folder is reached from `staging_fd` (or an old file from `bundle_fd`) one component at a time
// without following a link; files are made with O_EXCL. Memory stays bounded whatever the file
// sizes: copies and new files stream through fixed buffers, and a patch is decoded straight
// into the new file mapped in memory with the old file mapped as its reference, so neither is
// held on the heap. On failure what was made is left for the caller to delete with the staging
// folder. `partway`, when given, runs once, after the first file is made.
Result<void> rebuild_from_delta(const ParsedDelta& delta, int bundle_fd, int staging_fd,
                                const std::function<Result<void>()>& partway = {});

}  // namespace corvanta
