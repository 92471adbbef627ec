/*
 * Builds objects through a registered function, a later registration replacing the earlier one;
 * createObject returns null when no function is stored.
 */
#include "installer/calamares/CalamaresPluginFactory.h"

CalamaresPluginFactory::CalamaresPluginFactory(QObject* parent)
    : QObject(parent)
{
}

CalamaresPluginFactory::~CalamaresPluginFactory() = default;

QObject* CalamaresPluginFactory::createObject(QObject* parent) const
{
    return m_createInstance ? m_createInstance(parent) : nullptr;
}

void CalamaresPluginFactory::registerCreateFunction(CreateInstanceFunction function)
{
    m_createInstance = function;
}
