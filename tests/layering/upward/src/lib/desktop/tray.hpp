#pragma once
// The desktop glue reaching up into the application root: the real table must refuse it.
#include "lib/shell/shell_app.hpp"
