#pragma once
// The names of the ERP's calls, the keys of the stand-in's "fail" and
// "delay" maps, are the worker's own vocabulary: export/optima_calls.h.
#include "export/optima_calls.h"
