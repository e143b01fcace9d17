// The worker's VelPush clients, one per VelPush pack (vel_clients.h), and the pushes they send
// (ConsumerData's VelPushSingle, VelPushToList and VelPushToAll, consumer_data.h).
#pragma once

#include "internal/handler/kafkagetui/consumer_data.h"
#include "internal/handler/kafkagetui/vel_clients.h"
