// The quarn-tool commands over the paged formats and binary patches.
#pragma once

int EncodingCommand(int argc, char** argv);       // encoding FILE [KEY...]
int IndexCommand(int argc, char** argv);          // index FILE [--key HEX] [EKEY...]
int PatchManifestCommand(int argc, char** argv);  // patch-manifest FILE [--key HEX]
int BspatchCommand(int argc, char** argv);        // bspatch BASE PATCH OUT [--ckey HEX]
