/* libnyk's internal interface in one include, for the effects, the door
 * and the tests: messages, allocation, the option scanner, utilities, byte
 * I/O, the raw codec and the effect helpers.  The lower folders and the
 * front end include the headers of their concern instead. */
#ifndef NYK_I_H
#define NYK_I_H

#include "core/alloc.h"
#include "core/getopt.h"
#include "core/messages.h"
#include "core/util.h"
#include "effects/effects_i.h"
#include "io/bytes.h"
#include "io/raw.h"

#endif
