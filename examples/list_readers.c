// SPDX-License-Identifier: MIT
/* Lists the attached readers that each family's list export finds. */
#include <qvlib.h>
#include <stdio.h>
#include <string.h>

static int print_readers(const char* family, uint32_t(QVAPI* list_readers)(void*, uint32_t*)) {
  char* list = NULL;
  uint32_t size = 0; /* 0: the library allocates the list for us */
  if (!list_readers(&list, &size)) {
    printf("%s: no reader found\n", family);
    return 0;
  }
  int count = 0;
  for (const char* path = list; *path != '\0'; path += strlen(path) + 1) {
    printf("%s: %s\n", family, path);
    ++count;
  }
  QV7200_FreeMemory(list);
  return count;
}

int main(void) {
  int found = print_readers("QV7200", QV7200_ListReaders);
  found += print_readers("QV8800", QV8800_ListReaders);
  return found > 0 ? 0 : 1;
}
