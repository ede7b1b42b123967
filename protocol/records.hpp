#include "tonewhirl/records.hpp"  // moved there: the installed client API
