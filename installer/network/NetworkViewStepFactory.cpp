/*
 * Registers `NetworkViewStep` with the plug-in factory base, which is constructed with a null
 * argument.
 */
#include "installer/network/NetworkViewStepFactory.h"

#include "installer/network/NetworkViewStep.h"

NetworkViewStepFactory::NetworkViewStepFactory()
    : CalamaresPluginFactory(nullptr)
{
    registerPlugin<NetworkViewStep>();
}

NetworkViewStepFactory::~NetworkViewStepFactory() = default;
