// Platform layer of the front end: processor affinity, priority, binary
// standard streams, console cursor movement.
#pragma once
