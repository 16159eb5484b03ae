// Which lock guards what, said in the code and checked by the compiler: the server's locks are the
// platform's one lock type (locks.h: Mutex, MutexLock and the attributes GUARDED_BY, REQUIRES,
// EXCLUDES and the rest), named here in the server's namespace.
#ifndef ARBITRIX_APP_THREAD_ANNOTATIONS_H
#define ARBITRIX_APP_THREAD_ANNOTATIONS_H

#include "locks.h"

namespace arbitrix {

using locks::Mutex;
using locks::MutexLock;

}  // namespace arbitrix

#endif
