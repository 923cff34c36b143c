#include "connection/http_download_group.h"
