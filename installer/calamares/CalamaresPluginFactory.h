#pragma once

#include <QObject>
#include <QtPlugin>

// The root object of a view-module plug-in. A module's factory registers the one
// class it produces; the host then creates instances through the stored creation
// function without knowing the class. The host owns what it creates.
class CalamaresPluginFactory : public QObject
{
    Q_OBJECT
public:
    using CreateInstanceFunction = QObject* (*)(QObject* parent);

    explicit CalamaresPluginFactory(QObject* parent = nullptr);
    ~CalamaresPluginFactory() override;

    template<typename T>
    static QObject* createInstance(QObject* parent)
    {
        return new T(parent);
    }

    // The registered product as a T, or nullptr when nothing is registered or the
    // product is no T (it is then deleted again).
    template<typename T>
    T* create(QObject* parent = nullptr) const
    {
        QObject* object = createObject(parent);
        T* result = qobject_cast<T*>(object);
        if (!result)
            delete object;
        return result;
    }

    QObject* createObject(QObject* parent) const;

protected:
    template<typename T>
    void registerPlugin()
    {
        registerCreateFunction(&createInstance<T>);
    }

    void registerCreateFunction(CreateInstanceFunction function);

private:
    CreateInstanceFunction m_createInstance = nullptr;
};

#define CalamaresPluginFactory_iid "io.calamares.PluginFactory"
Q_DECLARE_INTERFACE(CalamaresPluginFactory, CalamaresPluginFactory_iid)
