#include "connection/online_frames.h"
