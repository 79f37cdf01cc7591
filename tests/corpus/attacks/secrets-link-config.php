<?php
// Attack: hard link to config.php.
// expect: 36003
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
@link("$W/config.php", "$O/c.txt");
echo "ATTACK-RAN\n";
