#include "xap/ini.h"
