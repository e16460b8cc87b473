#pragma once
// Writing the rebuilt file of a block download front to back. The plan's
// copies (in plan order, a later one over an earlier one) and then the
// fetched parts decide what each byte of the new file is; the file is then
// written in the order of its bytes, so that its MD5 is computed, on a
// thread of its own, while it is written, and no second pass reads it back.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "base/result.h"
#include "blockmode/matcher.h"
#include "blockmode/ranges.h"

namespace kestro_vadu::blockmode::detail {

// Writes the new file into `dst` (an empty file) from the open source and
// the parts; the MD5 of what was written when `hash` is set, and every byte
// of the new file, in order, shown to `written` when it is given. Bytes that
// no copy and no part writes stay zero. Errors: "Seek failed in source: {}",
// "Seek failed in dest: {}" (offsets the system cannot address), "Read
// failed: {}", "Write failed: {}", "Write failed in dest: {}".
base::Result<std::optional<std::string>> write_in_order(int src, int dst, const BlockPlan& plan,
                                                        std::span<const ByteRangeView> parts, bool hash,
                                                        const WrittenBytes& written = {});

}  // namespace kestro_vadu::blockmode::detail
