/* A program that embeds the runtime: it prints a line, hands its command
   line to kwel_main, which runs the bytecode executable it names and returns
   when that program halts, and prints a last line. */
#include <stdio.h>
#include <kwel/kwel.h>

int main(int argc, char **argv)
{
  if (argc != 2) {
    fprintf(stderr, "usage: embed PROGRAM\n");
    return 1;
  }
  printf("embed: starting %s\n", argv[1]);
  fflush(stdout);
  kwel_main(argv);
  printf("embed: the program halted\n");
  return 0;
}
