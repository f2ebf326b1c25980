#pragma once

// The signal system of the host: include this header to declare, connect, emit, block
// and disconnect signals.
#include "host/core/SignalBase.h"
#include "host/core/SignalConnection.h"
#include "host/core/SignalReceiver.h"
#include "host/core/SignalBlocker.h"
#include "host/core/SignalDebouncer.h"
#include "host/core/SignalImpl.h"
#include "host/core/DeprecatedSignal.h"
