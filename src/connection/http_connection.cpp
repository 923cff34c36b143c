#include "connection/http_connection.h"
