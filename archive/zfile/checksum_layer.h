// The checksum layer (stack flag 0x8): a running CRC-32 and/or MD5 of a member while it is read
// or written in file order. Written members get their attributes from it; in verify mode a
// read member is checked against its expected MD5 and a mismatch is reported.
#pragma once

#include "archive/io/io_layer.h"

namespace Zendra {

const System_Zendra::IOLayer& ChecksumLayerTemplate();

}  // namespace Zendra
