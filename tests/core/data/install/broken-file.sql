-- a stray comma makes this script fail
CREATE TABLE file (package_id integer,, name text);
