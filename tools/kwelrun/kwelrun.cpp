// kwelrun: runs a bytecode executable with the runtime library.
//
//   kwelrun [runtime options] FILE [arguments of the program]
//
// The command line is expanded (response files, wildcards) by the runtime's
// host layer and handed to kwel_main, which ends the process itself on a
// fatal error, an exit of the program or an uncaught exception. When the
// program halts normally the launcher exits with status 0.
#include "host.h"
#include "startup.h"

int main(int argc, char **argv)
{
  kwel_expand_command_line(&argc, &argv);
  kwel_main(argv);
  return 0;
}
