// The queues are templates; this file keeps the header compiled on its own.
#include "base/queue/thread_safe_queue.h"
