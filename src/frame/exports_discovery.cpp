// SPDX-License-Identifier: MIT
// Export wrappers (the top of the library frame): the list exports of both families. They take no
// handle and never set the last-error code: their outcome is told by the result and *size alone.
#include "discovery/list_readers.h"
#include "qvlib.h"

extern "C" {

uint32_t QVAPI QV7200_ListReaders(void* list, uint32_t* size) {
  return qv::ListReaders(qv::Family::kQV7200, list, size);
}

uint32_t QVAPI QV8800_ListReaders(void* list, uint32_t* size) {
  return qv::ListReaders(qv::Family::kQV8800, list, size);
}

}  // extern "C"
