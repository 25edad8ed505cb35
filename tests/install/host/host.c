/* A host built against an installed libej only (its header and its
 * pkg-config file or CMake package): checks the status before and after a
 * connect that must fail, and prints the library's reason. Exit 0 on the
 * expected outcome. */
#include <stdio.h>
#include <string.h>

#include <ej.h>

int main(void) {
  int before = ej_status();
  int rc = ej_connect("");
  const char *err = ej_last_error();
  printf("status %d connect %d error %s\n", before, rc, err);
  return before == 0 && rc == -1 && ej_status() == 0 && strcmp(err, "empty config") == 0 ? 0 : 1;
}
