// The rate a host runs the canceller at for a microphone recorded at inputRate: 8000 Hz stays, every
// other rate is converted to 16000 Hz.
#pragma once

inline int ProcessingRate(int inputRate) { return inputRate == 8000 ? 8000 : 16000; }
