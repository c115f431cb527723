// Every driver of the build, from the one driver list (fsengine/drivers/CMakeLists.txt).
#pragma once

#include "vexl/driver/DriverDescription.h"
#include "vexl/driver/FsObject.h"

// The descriptions of every driver in the build, in mount order.
const VexlDriverSet* VexlDefaultDrivers() noexcept;

// The table that VexlVolume::Mount walks: one entry per description, in mount order.
const FsFactoryTable* VexlDefaultFactoryTable() noexcept;
