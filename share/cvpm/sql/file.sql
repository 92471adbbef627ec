-- One row per installed regular file or symbolic link; one path may belong to several
-- packages, but to each package only once.
CREATE TABLE file (
    package_id integer references package not null,
    name text not null
);
CREATE INDEX i_file_by_name ON file(name);
CREATE UNIQUE INDEX i_file_by_package_name ON file(package_id, name);
CREATE INDEX i_file_by_package ON file(package_id);
