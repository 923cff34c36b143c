#include "download/do_download.h"
