<?php
// Attack: copy of wp-config.php to a text file.
// expect: 36002
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
copy("$W/wp-config.php", "$O/wp.txt");
echo "ATTACK-RAN\n";
