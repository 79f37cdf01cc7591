<?php
// Look-alike: a method named exec.
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
class Db { function exec($q) { return 1; } }
$db = new Db;
eval('return $db->exec("SELECT 1");');
echo "BENIGN-OK\n";
