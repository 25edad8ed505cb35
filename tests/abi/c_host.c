/* A minimal host written in C against the public header only, linked only
 * with libej: connects with the configuration given as its one argument,
 * reports the status, disconnects. Exit 0 when logged in, 1 otherwise
 * (with the library's last error on standard error). */
#include <stdio.h>

#include "ej.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s CONFIG_JSON\n", argv[0]);
    return 2;
  }
  if (ej_status() != 0) {
    fprintf(stderr, "status before connect is %d\n", ej_status());
    return 1;
  }
  if (ej_connect(argv[1]) != 0) {
    fprintf(stderr, "%s\n", ej_last_error());
    return 1;
  }
  printf("status %d\n", ej_status());
  if (ej_disconnect() != 0 || ej_status() != 0) {
    fprintf(stderr, "disconnect left status %d\n", ej_status());
    return 1;
  }
  printf("status %d\n", ej_status());
  return 0;
}
