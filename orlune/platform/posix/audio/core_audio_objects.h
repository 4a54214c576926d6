// Inside the stand-in: creating the Core Audio objects, and whether any thread
// still holds the process's multithreaded apartment.
#pragma once

#include "com.h"

namespace standin {

HRESULT CreateDeviceEnumerator(REFIID iid, void** object);
bool ApartmentAlive();

}  // namespace standin
