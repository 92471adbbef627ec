#pragma once

#include <QJsonObject>
#include <QPluginLoader>
#include <QString>

class CalamaresPluginFactory;

namespace Calamares
{

class ViewStep;

// Loads one view-module plug-in the way the installer does: the library must carry
// the plug-in interface "io.calamares.PluginFactory" in its metadata and its root
// object must be a CalamaresPluginFactory. The library stays loaded as long as the
// loader lives; the factory belongs to the library.
class ModuleLoader
{
public:
    explicit ModuleLoader(const QString& fileName);
    ~ModuleLoader();

    ModuleLoader(const ModuleLoader&) = delete;
    ModuleLoader& operator=(const ModuleLoader&) = delete;

    // False with errorString() set when the library does not load, is no view module
    // or has no factory.
    bool load();
    QString errorString() const;

    // The plug-in's metadata as Qt records it ("IID", "className", "version", ...).
    QJsonObject metaData() const;
    CalamaresPluginFactory* factory() const;

    // A new step from the factory with the given parent, or nullptr (errorString()
    // tells why). Without a parent the caller owns it.
    ViewStep* createViewStep(QObject* parent);

private:
    QPluginLoader m_loader;
    CalamaresPluginFactory* m_factory = nullptr;
    QString m_error;
};

}  // namespace Calamares
