#include "connection/moment_connection.h"
