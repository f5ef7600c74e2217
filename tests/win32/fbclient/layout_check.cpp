// The Firebird structures as Trelvex.exe's compiler lays them out; the test
// forwarder's build checks the same sizes and offsets on the Linux side.
#include "fb_layout.h"
