/* The yardstick of bench/startup.sh: a process that does nothing but print, linked against the
   same shared libraries as veldra-mgmt (the script passes them), so that the difference between
   the two is veldra-mgmt's own start-up work. */
#include <stdio.h>

int main(void) {
  puts("hello");
  return 0;
}
