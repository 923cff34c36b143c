#include "quor_inverter_driver/driver_core.h"
