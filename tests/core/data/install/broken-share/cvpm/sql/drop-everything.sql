-- Removes the package database's tables and indexes. Every statement must also succeed
-- on a brand-new, empty database.
DROP INDEX IF EXISTS i_dependency_by_name;
DROP INDEX IF EXISTS i_dependency_by_package_name;
DROP INDEX IF EXISTS i_file_by_package;
DROP INDEX IF EXISTS i_file_by_package_name;
DROP INDEX IF EXISTS i_file_by_name;
DROP INDEX IF EXISTS i_package;
DROP TABLE IF EXISTS dependency;
DROP TABLE IF EXISTS file;
DROP TABLE IF EXISTS package;
