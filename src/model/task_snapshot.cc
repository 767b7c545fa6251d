// Placeholder; the real implementation replaces this file.
#include "model/task_snapshot.h"
