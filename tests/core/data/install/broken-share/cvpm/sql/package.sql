-- One row per installed package.
CREATE TABLE package (
    id integer primary key autoincrement,
    name text,
    version text not null default '0',
    description text default NULL
);
CREATE UNIQUE INDEX i_package ON package(name);
