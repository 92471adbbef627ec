/*
 * Takes a plug-in library through loading, interface check and root object to a factory, from
 * which createViewStep() builds steps. load() has to succeed first: until then the factory is null
 * and step creation is refused. Failures return false or null and leave their reason in m_error.
 */
#include "installer/calamares/ModuleLoader.h"

#include "installer/calamares/CalamaresPluginFactory.h"
#include "installer/calamares/ViewStep.h"

namespace Calamares
{

ModuleLoader::ModuleLoader(const QString& fileName)
    : m_loader(fileName)
{
}

ModuleLoader::~ModuleLoader() = default;

bool ModuleLoader::load()
{
    // Reset first, so that a failed reload cannot leave the earlier factory in use.
    m_factory = nullptr;
    if (!m_loader.load()) {
        m_error = m_loader.errorString();
        return false;
    }
    const QString iid = m_loader.metaData().value(QStringLiteral("IID")).toString();
    if (iid != QLatin1String(CalamaresPluginFactory_iid)) {
        m_error = QStringLiteral("%1 is not a view module (interface \"%2\")").arg(m_loader.fileName(), iid);
        return false;
    }
    // instance() creates the root object, so a foreign interface is turned away before this; a
    // null root ends as a null factory below.
    QObject* root = m_loader.instance();
    m_factory = qobject_cast<CalamaresPluginFactory*>(root);
    if (!m_factory) {
        m_error = QStringLiteral("%1 has no plug-in factory").arg(m_loader.fileName());
        return false;
    }
    m_error.clear();
    return true;
}

QString ModuleLoader::errorString() const
{
    return m_error;
}

QJsonObject ModuleLoader::metaData() const
{
    return m_loader.metaData();
}

CalamaresPluginFactory* ModuleLoader::factory() const
{
    return m_factory;
}

ViewStep* ModuleLoader::createViewStep(QObject* parent)
{
    if (!m_factory) {
        m_error = QStringLiteral("no plug-in factory loaded");
        return nullptr;
    }
    ViewStep* step = m_factory->create<ViewStep>(parent);
    if (!step)
        m_error = QStringLiteral("%1 does not create a view step").arg(m_loader.fileName());
    return step;
}

}  // namespace Calamares
