#pragma once

#include "installer/calamares/CalamaresPluginFactory.h"

// The plug-in's root object: the installer finds it through the plug-in interface and
// creates the network page's step through it.
class NetworkViewStepFactory : public CalamaresPluginFactory
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "io.calamares.PluginFactory")
    Q_INTERFACES(CalamaresPluginFactory)
public:
    NetworkViewStepFactory();
    ~NetworkViewStepFactory() override;
};
