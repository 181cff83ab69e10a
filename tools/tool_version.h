/* tool_version.h: the version the project's own tools (kwelasm, kweldump,
   kwelparse, kwelgram, kwelprof) print for --version: the release of the toolchain,
   the same as kwelyacc's and the runtime's banners. */
#ifndef KWEL_TOOL_VERSION_H
#define KWEL_TOOL_VERSION_H

#define KWEL_TOOLS_VERSION "3.10.1"

#endif
