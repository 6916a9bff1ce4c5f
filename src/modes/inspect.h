// --count and --list: no data, a line per input or per selected match.
#pragma once

struct PassSettings;

int run_inspection(PassSettings pass);
