#include <gtest/gtest.h>

#include "api/api_exception.h"
#include "api/records.h"
