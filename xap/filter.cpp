#include "xap/xap.h"
