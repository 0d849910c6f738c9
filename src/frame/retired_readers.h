// The end of a closed reader's memory.
#pragma once

namespace qv {

class Reader;

// Tears `reader` down and retires its memory. A handle is the reader's address, so the blocks of
// the most recently closed readers are kept back for a while: a new reader never takes the
// address of one just closed, and a stale handle keeps failing validation instead of reaching
// another reader.
void DestroyClosedReader(Reader* reader);

}  // namespace qv
