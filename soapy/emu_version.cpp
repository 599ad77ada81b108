// SPDX-License-Identifier: MIT
// The module's version as SoapySDR lists it, for the emulator build (the
// installed build gets its own from SoapySDR's CMake helper).
#include <SoapySDR/Modules.hpp>

namespace {
const SoapySDR::ModuleVersion version(VIRAZODI_VERSION "-emulator");
}
