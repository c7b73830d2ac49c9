#pragma once
#include "xap/xap.h"
