// The delta's large arrays use the huge-page allocator of platform/big_array.h, which
// the snapshot writer shares.
#pragma once

#include "platform/big_array.h"
